praxo_module(tuning FOLDER core LOADS locksmith)
