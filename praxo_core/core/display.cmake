praxo_module(display FOLDER core)
