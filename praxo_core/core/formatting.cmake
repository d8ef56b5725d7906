praxo_module(formatting FOLDER core LOADS prescan)
