praxo_module(locksmith FOLDER core)
