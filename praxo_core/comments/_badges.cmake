praxo_module(_badges FOLDER comments LOADS display)
