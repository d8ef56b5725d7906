praxo_module(consolidator FOLDER comments LOADS models peek roster switchboard)
