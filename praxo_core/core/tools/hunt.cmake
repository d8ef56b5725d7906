praxo_module(hunt FOLDER core/tools LOADS peek)
