praxo_module(roster FOLDER core LOADS blueprint conduit finale patchreader switchboard)
praxo_data(agents)
