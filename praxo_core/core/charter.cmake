praxo_module(charter FOLDER core)
