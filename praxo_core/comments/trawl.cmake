praxo_module(trawl FOLDER comments)
