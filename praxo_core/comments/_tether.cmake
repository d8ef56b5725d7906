praxo_module(_tether FOLDER comments LOADS models peek switchboard)
