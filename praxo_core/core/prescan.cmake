praxo_module(prescan FOLDER core LOADS conduit switchboard)
