praxo_module(harbor FOLDER core LOADS hostlink switchboard)
