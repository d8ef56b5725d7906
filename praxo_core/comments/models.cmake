praxo_module(models FOLDER comments)
