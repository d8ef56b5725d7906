praxo_module(cellar FOLDER comments LOADS models)
