praxo_module(toolbox FOLDER core LOADS excerpt hunt peek)
