praxo_module(heading FOLDER core)
