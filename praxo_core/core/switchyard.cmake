praxo_module(switchyard FOLDER core LOADS squad switchboard)
