praxo_module(hostlink FOLDER core)
