praxo_module(catalog FOLDER core)
praxo_data(core/catalog.yml)
