# The praxo image the CI examples run: Debian 12 with praxo installed in /opt/praxo by
# scripts/install (which also leaves git, ripgrep and the CA certificates in the image).
#   docker build -t praxo:latest .
FROM debian:12

COPY . /usr/src/praxo
RUN bash /usr/src/praxo/scripts/install /opt/praxo \
    && rm -rf /usr/src/praxo /var/lib/apt/lists/*
ENV PATH=/opt/praxo/bin:$PATH
# No entry point: CI runners start their own shell in the image and run the job's commands.
