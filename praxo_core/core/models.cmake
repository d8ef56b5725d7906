praxo_module(core_models FOLDER core SOURCES models.cpp)
