praxo_module(sorter FOLDER core)
