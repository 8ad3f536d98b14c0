<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="pl_PL">
<context>
    <name>translation</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Update</source>
        <comment>program update</comment>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Update</source>
        <comment>nc</comment>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Detected symlinks to qt library. Aborting updater!</source>
        <translation>Wykryto dowiązania symboliczne do biblioteki Qt. Aktualizacja przerwana!</translation>
    </message>
    <message>
        <source>No updates available.</source>
        <translation>Brak nowych aktualizacji.</translation>
    </message>
    <message>
        <source>Check updates</source>
        <translation>Sprawdź aktualizacje</translation>
    </message>
    <message>
        <source>Couldn't connect to update server. Check your internet connection.</source>
        <translation>Nie można nawiązać połączenie z serwerem aktualizacji. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>An error occured while comunicating update server. Check your internet connection.</source>
        <translation>Wystąpił błąd podczas komunikacji z serwerem aktualizacji. Sprawdź swoje połączenie internetowe.</translation>
    </message>
    <message>
        <source>Cannot run update!</source>
        <translation>Nie można przeprowadzić aktualizacji!</translation>
    </message>
    <message>
        <source>Unable to open update archive</source>
        <translation>Nie udało się zaktualizować archiwum</translation>
    </message>
    <message>
        <source>Cannot create file %1 (%2)</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot extract update file (%1)!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot read file from archive!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wrong project!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wrong name!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Wrong type!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Cannot copy file %1 to %2!</source>
        <translation type="unfinished"></translation>
    </message>
    <message>
        <source>Installing package %1:</source>
        <translation>Zainstalowano pakiet %1:</translation>
    </message>
    <message>
        <source>Failed installing package </source>
        <translation>Błąd podczas instalowania paczki</translation>
    </message>
    <message>
        <source>Rollback update</source>
        <translation>Cofanie akutalizacji</translation>
    </message>
    <message>
        <source>An error occured while rolling back update progress. Software may not work properly. Try reinstalling whole application</source>
        <translation>Wystąpił bład podczas cofania procesu aktualizacji. Oprogramowanie może nie działać poprawnie. Pobierz najnowszą wersję komunikatora ze strony https://velk.example/ i zainstaluj ją ręcznie.</translation>
    </message>
    <message>
        <source>Show changelog</source>
        <translation>Pokaż listę zmian</translation>
    </message>
    <message>
        <source>Hide changelog</source>
        <translation>Ukryj listę zmian</translation>
    </message>
    <message>
        <source>Installation failed</source>
        <translation>Aktualizacja nie powiodła się</translation>
    </message>
    <message>
        <source>Please reinstall application with package from official web page</source>
        <translation>Pobierz komunikator ze strony https://velk.example/ i zainstaluj go ponownie.</translation>
    </message>
    <message>
        <source>View details</source>
        <comment>nc</comment>
        <translation>Pokaż szczegóły</translation>
    </message>
    <message>
        <source>Hide details</source>
        <comment>nc</comment>
        <translation>Ukryj szczegóły</translation>
    </message>
    <message>
        <source>%1 of %2, %3/s</source>
        <comment>nc</comment>
        <translation>%1 z %2, %3/s</translation>
    </message>
    <message>
        <source>%1, %2/s</source>
        <comment>nc</comment>
        <translation>%1, %2/s</translation>
    </message>
    <message>
        <source>Cannot install package %1: unknown package type &quot;%2&quot;!</source>
        <comment>nc</comment>
        <translation>Nie można zainstalować pakietu %1: nieznany typ pakietu &quot;%2&quot;!</translation>
    </message>
    <message>
        <source>Cannot remove file %1!</source>
        <comment>nc</comment>
        <translation>Nie można usunąć pliku %1!</translation>
    </message>
    <message>
        <source>Invalid package name &quot;%1&quot;!</source>
        <comment>nc</comment>
        <translation>Nieprawidłowa nazwa pakietu &quot;%1&quot;!</translation>
    </message>
    <message>
        <source>The download of the package %1 was cut short: %2 of %3 bytes arrived.</source>
        <comment>nc</comment>
        <translation>Pobieranie pakietu %1 zostało przerwane: dotarło %2 z %3 bajtów.</translation>
    </message>
    <message>
        <source>The link %1 leads outside the working directory</source>
        <comment>nc</comment>
        <translation>Odnośnik %1 prowadzi poza katalog roboczy</translation>
    </message>
    <message>
        <source>The link %1 names no package file</source>
        <comment>nc</comment>
        <translation>Odnośnik %1 nie wskazuje pliku pakietu</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded from %2: %3</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1 z %2: %3</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded: %2</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1: %2</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded: its link &quot;%2&quot; is not an http or https address.</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1: jego odnośnik &quot;%2&quot; nie jest adresem http ani https.</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded: its link &quot;%2&quot; would be stored in the same file as the link &quot;%3&quot;.</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1: jego odnośnik &quot;%2&quot; zostałby zapisany w tym samym pliku co odnośnik &quot;%3&quot;.</translation>
    </message>
    <message>
        <source>The package %1 cannot be downloaded: the server answered %2 for %3.</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietu %1: serwer odpowiedział %2 dla %3.</translation>
    </message>
    <message>
        <source>The package %1 cannot be saved in %2: %3</source>
        <comment>nc</comment>
        <translation>Nie można zapisać pakietu %1 w %2: %3</translation>
    </message>
    <message>
        <source>The package %1 cannot be saved: the directory %2 cannot be created.</source>
        <comment>nc</comment>
        <translation>Nie można zapisać pakietu %1: nie można utworzyć katalogu %2.</translation>
    </message>
    <message>
        <source>The packages cannot be downloaded: no working directory could be created in %1.</source>
        <comment>nc</comment>
        <translation>Nie można pobrać pakietów: nie udało się utworzyć katalogu roboczego w %1.</translation>
    </message>
    <message>
        <source>nothing arrived for %1 seconds</source>
        <comment>nc</comment>
        <translation>nic nie dotarło przez %1 s</translation>
    </message>
    <message>
        <source>The fix script %1 could not be started: %2</source>
        <comment>nc</comment>
        <translation>Nie można uruchomić skryptu naprawczego %1: %2</translation>
    </message>
    <message>
        <source>The fix script %1 did not end within %2 seconds and was stopped.</source>
        <comment>nc</comment>
        <translation>Skrypt naprawczy %1 nie zakończył się w ciągu %2 s i został zatrzymany.</translation>
    </message>
    <message>
        <source>The update archive holds more than %1 files!</source>
        <comment>nc</comment>
        <translation>Archiwum aktualizacji zawiera więcej niż %1 plików!</translation>
    </message>
    <message>
        <source>The update archive unpacks to more than %1!</source>
        <comment>nc</comment>
        <translation>Archiwum aktualizacji po rozpakowaniu zajmuje więcej niż %1!</translation>
    </message>
    <message>
        <source>Not enough free space in %1 to unpack the update (%2 needed, %3 free)!</source>
        <comment>nc</comment>
        <translation>Za mało wolnego miejsca w %1, aby rozpakować aktualizację (potrzeba %2, wolne %3)!</translation>
    </message>
    <message>
        <source>Cannot read file %1 from archive (%2)!</source>
        <comment>nc</comment>
        <translation>Nie można odczytać pliku %1 z archiwum (%2)!</translation>
    </message>
    <message>
        <source>the entry shares its data with another entry</source>
        <comment>nc</comment>
        <translation>pozycja współdzieli dane z inną pozycją</translation>
    </message>
    <message>
        <source>the archive ends early</source>
        <comment>nc</comment>
        <translation>archiwum kończy się przedwcześnie</translation>
    </message>
    <message>
        <source>it unpacks to more than its declared size</source>
        <comment>nc</comment>
        <translation>po rozpakowaniu jest większy niż zadeklarowany rozmiar</translation>
    </message>
    <message>
        <source>it unpacks to less than its declared size</source>
        <comment>nc</comment>
        <translation>po rozpakowaniu jest mniejszy niż zadeklarowany rozmiar</translation>
    </message>
    <message>
        <source>its packed data is damaged</source>
        <comment>nc</comment>
        <translation>jego spakowane dane są uszkodzone</translation>
    </message>
    <message>
        <source>its CRC-32 checksum does not match</source>
        <comment>nc</comment>
        <translation>jego suma kontrolna CRC-32 się nie zgadza</translation>
    </message>
</context>
<context>
    <name>Updater_Changelog_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Velk IM update</source>
        <translation>Aktualizacja komunikatora Velk</translation>
    </message>
    <message>
        <source>Velk instant messenger update is available. Do you wish to download it now?</source>
        <translation>Są dostępne aktualizacje dla komunikatora Velk. Czy chcesz pobrać je teraz?</translation>
    </message>
    <message>
        <source>Show changelog</source>
        <translation>Pokaż listę zmian</translation>
    </message>
    <message>
        <source>Download now</source>
        <translation>Pobierz teraz</translation>
    </message>
    <message>
        <source>Download later</source>
        <translation>Pobierz później</translation>
    </message>
</context>
<context>
    <name>Updater_Download_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Velk IM update</source>
        <translation>Aktualizacja komunikatora Velk</translation>
    </message>
    <message>
        <source>Downloading...</source>
        <translation>Pobieranie...</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Anuluj</translation>
    </message>
</context>
<context>
    <name>Updater_Install_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Velk IM update</source>
        <translation>Aktualizacja komunikatora Velk</translation>
    </message>
    <message>
        <source>Installing...</source>
        <translation>Instalacja...</translation>
    </message>
</context>
<context>
    <name>Updater_Summary_MainWindow</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
    <message>
        <source>Installation complete</source>
        <translation>Aktualizacje zainstalowane pomyślnie</translation>
    </message>
    <message>
        <source>To complete the update process please restart Velk instant messenger.</source>
        <translation>By zakończyć proces instalacji należy uruchomić ponownie komunikator.</translation>
    </message>
    <message>
        <source>View details</source>
        <translation>Pokaż szczegóły</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Zamknij</translation>
    </message>
</context>
<context>
    <name>VelkDownloadDialog</name>
    <message>
        <source>Update</source>
        <translation>Aktualizuj</translation>
    </message>
</context>
</TS>
