praxo_module(peek FOLDER core/tools)
