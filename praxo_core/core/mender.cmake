praxo_module(mender FOLDER core LOADS conduit fixsmith hostlink sorter)
