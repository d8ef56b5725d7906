praxo_module(recap FOLDER comments LOADS _badges composer display heading)
