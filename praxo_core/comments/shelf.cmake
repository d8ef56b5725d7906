praxo_module(shelf FOLDER comments LOADS models)
