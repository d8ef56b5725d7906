# Hashes with OpenSSL directly: the check loads no other module of the package.
praxo_module(verify FOLDER . LIBS OpenSSL::Crypto)
