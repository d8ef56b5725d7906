praxo_module(relay FOLDER core LOADS conduit metrics peek)
