praxo_module(venues FOLDER core)
