praxo_module(fixsmith FOLDER core LOADS conduit)
