praxo_module(primer FOLDER core)
