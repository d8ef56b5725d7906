praxo_module(launcher FOLDER core LOADS relay)
