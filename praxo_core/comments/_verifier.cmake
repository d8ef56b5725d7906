praxo_module(_verifier FOLDER comments LOADS conduit models peek pinpoint switchboard)
