praxo_module(log FOLDER core)
