praxo_module(ruling FOLDER core)
