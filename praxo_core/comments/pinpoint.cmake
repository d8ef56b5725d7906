praxo_module(pinpoint FOLDER comments LOADS core_models switchboard)
