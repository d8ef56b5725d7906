praxo_module(compass FOLDER core)
