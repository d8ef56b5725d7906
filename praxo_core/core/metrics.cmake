praxo_module(metrics FOLDER core)
