praxo_module(doctrine FOLDER core)
