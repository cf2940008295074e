# Sourced by the scripts that download Debian packages. as_root runs a
# command as root: nothing for root, sudo otherwise. download_opts lets
# root's apt-get download write where the caller asks: apt's sandbox user
# cannot write into build/ or the cache.
if [ "$(id -u)" -eq 0 ]; then
	as_root=""
	download_opts="-o APT::Sandbox::User=root"
else
	as_root="sudo"
	download_opts=""
fi
