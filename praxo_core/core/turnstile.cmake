praxo_module(turnstile FOLDER core)
