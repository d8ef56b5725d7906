praxo_module(wharf FOLDER comments LOADS hostlink models patchreader switchboard venues)
