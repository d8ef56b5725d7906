praxo_module(excerpt FOLDER core/tools LOADS peek)
