praxo_module(meridian FOLDER core LOADS hostlink switchboard)
