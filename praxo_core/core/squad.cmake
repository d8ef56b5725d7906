praxo_module(squad FOLDER core LOADS switchboard)
praxo_data(teams)
