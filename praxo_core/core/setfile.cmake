praxo_module(setfile FOLDER core LOADS catalog tuning venues)
