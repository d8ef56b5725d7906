praxo_module(patchreader FOLDER core LOADS core_models)
