praxo_module(switchboard FOLDER core LOADS display log)
