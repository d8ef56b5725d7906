praxo_module(platform_support FOLDER .)
