praxo_module(prescan FOLDER core LOADS switchboard)
