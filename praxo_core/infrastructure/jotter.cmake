praxo_module(jotter FOLDER infrastructure LOADS metrics)
