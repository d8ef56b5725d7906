praxo_module(finale FOLDER core LOADS blueprint)
