praxo_module(blueprint FOLDER core)
