praxo_module(archive FOLDER comments LOADS models)
