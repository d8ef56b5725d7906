praxo_module(waymark FOLDER comments LOADS fingerprint models snapper switchboard trawl)
