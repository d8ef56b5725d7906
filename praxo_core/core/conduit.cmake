praxo_module(conduit FOLDER core LOADS catalog metrics switchboard tuning)
