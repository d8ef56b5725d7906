praxo_module(composer FOLDER comments LOADS display models)
